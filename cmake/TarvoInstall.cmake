# What an install and a package carry: the programs (and the Windows ones,
# where that build was made), the client library with its headers and its
# CMake package, the examples, and CPack's DEB or ZIP. Included by the top
# CMakeLists.txt after every target is made; paths are from the top.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tarvo_bridge EXPORT TarvoBridgeTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tarvo_render tarvo_preset tarvo_scan tarvo_edit tarvo_edit_window RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARVO_WINDOWS_BUILD_DIR AND NOT WIN32)
  # The Windows programs for Windows plug-ins under Wine, when that build
  # has been made by the time of the install.
  foreach(program tarvo_bridge.exe tarvo_wine_launcher.exe tarvo_scan.exe tarvo_wine_relay.exe.so)
    install(PROGRAMS ${TARVO_WINDOWS_BUILD_DIR}/${program} DESTINATION lib/tarvo/windows OPTIONAL)
  endforeach()
endif()
if(TARGET tarvo_live)
  install(TARGETS tarvo_live RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET tarvo_wrap)
  # tarvo_wrap finds the wrapper library in lib/tarvo beside bin/.
  install(TARGETS tarvo_wrap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS tarvo_wrap_lv2 LIBRARY DESTINATION lib/tarvo)
endif()

# The client library and its public headers, under include/tarvo_bridge: the
# headers an engine includes, the protocol's layouts for an engine that
# speaks the protocol alone, and the one plain record they share. Every other
# header is the library's own and stays in the source tree.
target_include_directories(tarvo_client PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tarvo_bridge>)
target_include_directories(tarvo_platform PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tarvo_bridge>)
target_include_directories(tarvo_protocol PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tarvo_bridge>)
install(TARGETS tarvo_client tarvo_platform tarvo_protocol tarvo_job EXPORT TarvoBridgeTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
set(TARVO_PUBLIC_CLIENT_HEADERS tarvo_client.h session.h offline_render.h live_chain.h live_rack.h live_status.h job_state.h)
set(TARVO_PUBLIC_PROTOCOL_HEADERS block_layout.h block_access.h control_layout.h control_access.h record_ring.h
  group_layout.h word_access.h bridge_lines.h midi_record.h)
list(TRANSFORM TARVO_PUBLIC_CLIENT_HEADERS PREPEND src/client/ OUTPUT_VARIABLE client_headers)
list(TRANSFORM TARVO_PUBLIC_PROTOCOL_HEADERS PREPEND src/protocol/ OUTPUT_VARIABLE protocol_headers)
install(FILES ${client_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo_bridge/client)
install(FILES ${protocol_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo_bridge/protocol)
install(FILES src/platform/child_exit.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo_bridge/platform)
install(EXPORT TarvoBridgeTargets NAMESPACE TarvoBridge::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvoBridge)
set(TARVO_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/tarvo_bridge/examples)
configure_package_config_file(cmake/TarvoBridgeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TarvoBridgeConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvoBridge
  PATH_VARS TARVO_EXAMPLES_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TarvoBridgeConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarvoBridgeConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/TarvoBridgeConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvoBridge)
install(FILES examples/pass_through.json examples/zam_chain.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvo_bridge/examples)
install(DIRECTORY examples/engine examples/live_engine examples/python
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvo_bridge/examples)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  # A ZIP of the Windows programs, the client library and its headers.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME tarvo-bridge)
set(CPACK_PACKAGE_VENDOR "Tarvo")
set(CPACK_PACKAGE_CONTACT "Tarvo developers <dev@tarvo.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Headless VST3 effects host driven through shared memory")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
