# Compiles each source with the given cross compiler, syntax only; fails on the
# first error. Run as: cmake -DCOMPILER=... -DSOURCES=a;b -DINCLUDES=x -DSYSTEM_INCLUDES=y -P syntax_check.cmake
set(include_flags)
foreach(dir ${INCLUDES})
  list(APPEND include_flags -I${dir})
endforeach()
foreach(dir ${SYSTEM_INCLUDES})
  list(APPEND include_flags -isystem ${dir})
endforeach()
set(failed 0)
foreach(source ${SOURCES})
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror ${include_flags} ${source}
    RESULT_VARIABLE result)
  if(result EQUAL 0)
    message(STATUS "win32 ok: ${source}")
  else()
    message(SEND_ERROR "win32 syntax check failed: ${source}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "win32 syntax check failed")
endif()
