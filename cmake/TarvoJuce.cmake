# The JUCE modules, compiled once per build tree into one static library that
# the bridge, the tests, the tools and the test plug-ins all link.
add_library(tarvo_juce STATIC)
target_link_libraries(tarvo_juce
  PRIVATE
    juce::juce_audio_processors
    juce::juce_audio_formats
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS
  PUBLIC
    juce::juce_recommended_config_flags)

target_compile_definitions(tarvo_juce PUBLIC
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_USE_XRANDR=0
  JUCE_USE_XINERAMA=0
  JUCE_USE_XSHM=0
  JUCE_USE_XRENDER=0
  JUCE_USE_XCURSOR=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_PLUGINHOST_VST3=1
  JUCE_PLUGINHOST_VST=0
  JUCE_PLUGINHOST_AU=0
  JUCE_PLUGINHOST_LADSPA=0
  JUCE_PLUGINHOST_LV2=0
  JUCE_PLUGINHOST_ARA=0
  JUCE_USE_FLAC=1
  JUCE_USE_OGGVORBIS=1
  JUCE_USE_MP3AUDIOFORMAT=0
  JUCE_USE_LAME_AUDIO_FORMAT=0
  JUCE_USE_WINDOWS_MEDIA_FORMAT=0)

# Debian's JUCE decodes FLAC and Ogg Vorbis with the system's libraries.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TARVO_CODECS REQUIRED IMPORTED_TARGET flac vorbisenc vorbisfile vorbis ogg)
target_link_libraries(tarvo_juce PUBLIC PkgConfig::TARVO_CODECS)

# Consumers see the modules' headers and definitions without compiling the
# module sources again.
target_include_directories(tarvo_juce INTERFACE
  $<TARGET_PROPERTY:tarvo_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(tarvo_juce INTERFACE
  $<TARGET_PROPERTY:tarvo_juce,COMPILE_DEFINITIONS>)

set_target_properties(tarvo_juce PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
