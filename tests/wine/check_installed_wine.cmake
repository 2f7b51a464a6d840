# Installs the build tree into a temporary prefix and renders a file through
# a Windows-only plug-in with the installed tarvo_render: the Windows bridge
# it runs must be the installed one, under lib/tarvo/windows.
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DWINDOWS_BUILD_DIR=... -P check_installed_wine.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/../install/run_step.cmake)

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(program tarvo_bridge tarvo_wine_launcher tarvo_scan)
  if(NOT EXISTS ${prefix}/lib/tarvo/windows/${program}.exe)
    message(FATAL_ERROR "not installed: lib/tarvo/windows/${program}.exe")
  endif()
endforeach()
if(EXISTS ${WINDOWS_BUILD_DIR}/tarvo_wine_relay.exe.so AND NOT EXISTS ${prefix}/lib/tarvo/windows/tarvo_wine_relay.exe.so)
  message(FATAL_ERROR "not installed: lib/tarvo/windows/tarvo_wine_relay.exe.so")
endif()

file(WRITE ${WORK_DIR}/job.json
  "{\"fx_chain\": [{\"type\": \"vst3\", \"path\": \"${WINDOWS_BUILD_DIR}/vst3/TarvoDpfGain.vst3\"}]}")
run_step(${BUILD_DIR}/make_example_input ${WORK_DIR}/in.wav 1)
run_step(${CMAKE_COMMAND} -E env --unset=TARVO_WINDOWS_DIR
         ${prefix}/bin/tarvo_render ${WORK_DIR}/job.json ${WORK_DIR}/in.wav ${WORK_DIR}/out.wav)
string(FIND "${step_output}" "running the Windows bridge under Wine (${prefix}/lib/tarvo/windows/tarvo_bridge.exe)" named)
string(FIND "${step_output}" "1 of 1 plug-ins loaded" loaded)
if(named EQUAL -1 OR loaded EQUAL -1 OR NOT EXISTS ${WORK_DIR}/out.wav)
  message(FATAL_ERROR "the installed tarvo_render did not render through the installed Windows bridge:\n${step_output}")
endif()
message(STATUS "${step_output}")
file(REMOVE_RECURSE ${WORK_DIR})
