# cmake -DPROGRAM=kestrelle -DSHELL_NAME=bash -DOUTPUT=file -P KsCompletionScript.cmake
# Writes the completion script the built program gives for one shell; fails when it gives none,
# so that a broken program cannot install an empty completion.
execute_process(COMMAND ${PROGRAM} completions ${SHELL_NAME}
                OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE rc ERROR_VARIABLE err)
file(SIZE ${OUTPUT}.tmp size)
if(NOT rc EQUAL 0 OR size EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} completions ${SHELL_NAME} failed (${rc}): ${err}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
