# The JUCE modules, compiled once per build tree into one static library that
# the bridge, the tests, the tools and the test plug-ins all link.
add_library(tarvo_juce STATIC)
target_link_libraries(tarvo_juce
  PRIVATE
    juce::juce_audio_processors
    juce::juce_audio_formats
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
  JUCE_PLUGINHOST_ARA=0
  JUCE_USE_MP3AUDIOFORMAT=0
  JUCE_USE_LAME_AUDIO_FORMAT=0
  JUCE_USE_WINDOWS_MEDIA_FORMAT=0)

# LV2 is Linux's own format: hosted there, with the lilv that JUCE carries
# (its C interface is what our own look at the plug-ins' data uses).
if(WIN32)
  target_compile_definitions(tarvo_juce PUBLIC JUCE_PLUGINHOST_LV2=0)
else()
  target_compile_definitions(tarvo_juce PUBLIC JUCE_PLUGINHOST_LV2=1)
  set(lv2_sdk ${JUCE_MODULES_DIR}/juce_audio_processors/format_types/LV2_SDK)
  add_library(tarvo_lilv INTERFACE)
  target_include_directories(tarvo_lilv SYSTEM INTERFACE ${lv2_sdk}/lilv ${lv2_sdk}/lv2)
endif()

if(WIN32)
  # Debian's JUCE takes zlib, libpng and libjpeg from the system; for Windows
  # they come from libz-mingw-w64-dev and tools/windows/build_image_libs.sh.
  # Debian has no FLAC or Vorbis for mingw: WAV and AIFF only on Windows.
  find_library(TARVO_WIN_PNG NAMES png16 png REQUIRED)
  find_library(TARVO_WIN_JPEG NAMES jpeg REQUIRED)
  find_library(TARVO_WIN_ZLIB NAMES z REQUIRED)
  find_path(TARVO_WIN_IMAGE_INCLUDE png.h REQUIRED)
  target_include_directories(tarvo_juce SYSTEM PUBLIC ${TARVO_WIN_IMAGE_INCLUDE})
  target_link_libraries(tarvo_juce PUBLIC ${TARVO_WIN_PNG} ${TARVO_WIN_JPEG} ${TARVO_WIN_ZLIB})
  target_compile_definitions(tarvo_juce PUBLIC JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0)
else()
  target_link_libraries(tarvo_juce PRIVATE juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
  target_compile_definitions(tarvo_juce PUBLIC JUCE_USE_FLAC=1 JUCE_USE_OGGVORBIS=1)
  # Debian's JUCE decodes FLAC and Ogg Vorbis with the system's libraries.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TARVO_CODECS REQUIRED IMPORTED_TARGET flac vorbisenc vorbisfile vorbis ogg)
  target_link_libraries(tarvo_juce PUBLIC PkgConfig::TARVO_CODECS)
endif()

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
