# Installs the build tree into a temporary prefix, then builds and runs a tiny
# engine project that finds the client there with find_package(TarvoBridge).
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -P check_install.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/tarvo_bridge bin/tarvo_render bin/tarvo_scan bin/tarvo_preset bin/tarvo_live bin/tarvo_edit bin/tarvo_edit_window include/tarvo_bridge/client/tarvo_client.h
                  include/tarvo_bridge/client/live_chain.h
                  include/tarvo_bridge/protocol/block_layout.h include/tarvo_bridge/protocol/block_signals.h lib/cmake/TarvoBridge/TarvoBridgeConfig.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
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
run_step(${WORK_DIR}/consumer/consumer)
message(STATUS "${step_output}")
file(REMOVE_RECURSE ${WORK_DIR})
