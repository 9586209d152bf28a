# Copy an object file with every undefined reference to the interpreter
# (Py*, _Py*) made weak. A program that never loads Python can then link the
# shared object: the weak references resolve to null and are never used,
# while an interpreter that imports the module provides them as usual.
#
# cmake -DNM=nm -DOBJCOPY=objcopy -DINPUT=in.o -DOUTPUT=out.o -P weaken_python_refs.cmake
foreach(var NM OBJCOPY INPUT OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "weaken_python_refs: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${NM}" --undefined-only --format=posix "${INPUT}"
  OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "weaken_python_refs: ${NM} failed on ${INPUT}")
endif()

# posix format: "NAME TYPE" per line; strong undefined references are "U".
string(REGEX MATCHALL "(^|\n)_?Py[A-Za-z0-9_]* U" strong_refs "${undefined}")
set(weaken_args "")
foreach(ref IN LISTS strong_refs)
  string(REGEX REPLACE "^\n?([A-Za-z0-9_]+) U$" "\\1" name "${ref}")
  list(APPEND weaken_args "--weaken-symbol=${name}")
endforeach()

execute_process(COMMAND "${OBJCOPY}" ${weaken_args} "${INPUT}" "${OUTPUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "weaken_python_refs: ${OBJCOPY} failed on ${INPUT}")
endif()

# Nothing strong may be left: one strong interpreter reference is enough to
# make every native program that links the library fail.
execute_process(COMMAND "${NM}" --undefined-only --format=posix "${OUTPUT}"
  OUTPUT_VARIABLE after RESULT_VARIABLE rc)
string(REGEX MATCH "(^|\n)_?Py[A-Za-z0-9_]* U" left "${after}")
if(NOT rc EQUAL 0 OR NOT left STREQUAL "")
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "weaken_python_refs: strong interpreter references left in ${OUTPUT}: ${left}")
endif()
