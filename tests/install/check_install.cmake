# Installs the build tree into a temporary prefix (not the configured one),
# checks that exactly the public headers are installed, then builds and runs
# a tiny engine project and the installed C++ examples, each finding the
# client there with find_package(TarvoBridge).
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -P check_install.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/tarvo_bridge bin/tarvo_render bin/tarvo_scan bin/tarvo_preset bin/tarvo_live bin/tarvo_edit bin/tarvo_edit_window
                  lib/cmake/TarvoBridge/TarvoBridgeConfig.cmake lib/cmake/TarvoBridge/TarvoBridgeConfigVersion.cmake
                  share/tarvo_bridge/examples/engine/CMakeLists.txt share/tarvo_bridge/examples/live_engine/main.cpp
                  share/tarvo_bridge/examples/pass_through.json)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The public headers and nothing else: what an engine includes, the
# protocol's layouts, and the record they share.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include/tarvo_bridge ${prefix}/include/tarvo_bridge/*)
list(SORT headers)
set(public client/job_state.h client/live_chain.h client/live_rack.h client/live_status.h client/offline_render.h
    client/session.h client/tarvo_client.h platform/child_exit.h protocol/block_access.h protocol/block_layout.h
    protocol/bridge_lines.h protocol/control_access.h protocol/control_layout.h protocol/group_layout.h
    protocol/midi_record.h protocol/record_ring.h protocol/word_access.h)
if(NOT headers STREQUAL public)
  message(FATAL_ERROR "installed headers:\n  ${headers}\nnot the public ones:\n  ${public}")
endif()
# The API reference reads the same headers.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../../docs/api/Doxyfile.in doxyfile)
foreach(header ${public})
  string(FIND "${doxyfile}" "/src/${header}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "docs/api/Doxyfile.in does not read the installed ${header}")
  endif()
endforeach()

# The Python module, where the build has one: installed under the prefix and
# importable from there.
if(PYTHON_DIR)
  file(GLOB module ${prefix}/${PYTHON_DIR}/tarvo/_native*.so)
  if(NOT module)
    message(FATAL_ERROR "the Python module is not in ${prefix}/${PYTHON_DIR}")
  endif()
  run_step(${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${PYTHON_DIR} ${PYTHON}
           -c "import tarvo, tarvo.cluster; print(tarvo.process.__doc__.split(chr(10))[0]); tarvo.render_files")
endif()

run_step(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix})
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
execute_process(COMMAND ${WORK_DIR}/consumer/consumer WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the consumer failed:\n${output}")
endif()
message(STATUS "${output}")

# The C++ examples as a user builds them from the install, run with their
# defaults: the installed bridge and example jobs.
foreach(example engine:render_tone live_engine:live_tone)
  string(REPLACE ":" ";" parts ${example})
  list(GET parts 0 folder)
  list(GET parts 1 program)
  run_step(${CMAKE_COMMAND} -S ${prefix}/share/tarvo_bridge/examples/${folder} -B ${WORK_DIR}/${folder}
           -DCMAKE_PREFIX_PATH=${prefix})
  run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/${folder})
  execute_process(COMMAND ${WORK_DIR}/${folder}/${program} WORKING_DIRECTORY ${WORK_DIR}/${folder}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed example ${folder} failed:\n${output}")
  endif()
  message(STATUS "${folder}: ${output}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
