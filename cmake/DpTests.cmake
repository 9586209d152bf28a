# The native test programs: an executable of GoogleTest cases, built with the
# project's warnings, linked to the library part it exercises, and registered
# with ctest in one of two ways:
#   - case by case (the default): every case is its own ctest entry, named
#     "<PREFIX><Suite>.<Case>", found by running the program at build time;
#   - whole (TEST <name>): one ctest entry that runs every case of the
#     program, for suites that share one server over all their cases.
# scripts/sanitizers.sh selects the tests labelled "threaded" and builds the
# programs in its TSAN_TARGETS list: a program given LABELS threaded belongs
# there too.

# dp_add_test_program(<name> SOURCES <file>... LIBS <target>...
#     [OWN_MAIN]                 the program brings its own main (else gtest_main)
#     [INCLUDE_DIRS <dir>...] [DEFINITIONS <definition>...]
#     [TEST <ctest name>]        run whole under this name
#     [PREFIX <prefix>]          case by case: prefix of the ctest names
#     [LABELS <label>] [TIMEOUT <seconds>] [DISCOVERY_TIMEOUT <seconds>])
function(dp_add_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_MAIN"
    "TEST;PREFIX;LABELS;TIMEOUT;DISCOVERY_TIMEOUT" "SOURCES;LIBS;INCLUDE_DIRS;DEFINITIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dp_add_test_program(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "dp_add_test_program(${name}): no SOURCES")
  endif()
  if(arg_TEST AND DEFINED arg_PREFIX)
    message(FATAL_ERROR "dp_add_test_program(${name}): TEST runs the program whole, PREFIX names its cases; not both")
  endif()

  add_executable(${name} ${arg_SOURCES})
  if(arg_INCLUDE_DIRS)
    target_include_directories(${name} PRIVATE ${arg_INCLUDE_DIRS})
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_OWN_MAIN)
    set(gtest GTest::gtest)
  else()
    set(gtest GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBS} ${gtest})
  dp_warnings(${name})

  set(properties "")
  if(arg_LABELS)
    list(APPEND properties LABELS ${arg_LABELS})
  endif()
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()

  if(arg_TEST)
    add_test(NAME ${arg_TEST} COMMAND ${name})
    if(properties)
      set_tests_properties(${arg_TEST} PROPERTIES ${properties})
    endif()
    return()
  endif()

  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()
  set(prefix "")
  if(arg_PREFIX)
    set(prefix TEST_PREFIX ${arg_PREFIX})
  endif()
  if(properties)
    set(properties PROPERTIES ${properties})
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES ${prefix}
    DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT} ${properties})
endfunction()

# dp_add_test_programs(AREA <area> PROGRAMS <name> <source> [<name> <source>]...
#     LIBS <target>... [INCLUDE_DIRS <dir>...] [OWN_MAIN]
#     [THREADED <name>...]       these programs' tests carry the label "threaded"
#     [WHOLE]                    each program one ctest entry "<area>.<name>";
#                                else its cases as "<area>.<Suite>.<Case>"
#     [TIMEOUT <seconds>])
# An area's programs, alike but for their one source file each.
function(dp_add_test_programs)
  cmake_parse_arguments(PARSE_ARGV 0 arg "WHOLE;OWN_MAIN" "AREA;TIMEOUT"
    "PROGRAMS;LIBS;INCLUDE_DIRS;THREADED")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dp_add_test_programs(${arg_AREA}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_AREA)
    message(FATAL_ERROR "dp_add_test_programs: no AREA")
  endif()
  list(LENGTH arg_PROGRAMS count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "dp_add_test_programs(${arg_AREA}): PROGRAMS takes pairs of name and source")
  endif()
  set(own_main "")
  if(arg_OWN_MAIN)
    set(own_main OWN_MAIN)
  endif()
  set(timeout "")
  if(arg_TIMEOUT)
    set(timeout TIMEOUT ${arg_TIMEOUT})
  endif()

  set(programs ${arg_PROGRAMS})
  set(named_threaded "")
  while(programs)
    list(POP_FRONT programs name source)
    set(labels "")
    if(name IN_LIST arg_THREADED)
      set(labels LABELS threaded)
      list(APPEND named_threaded ${name})
    endif()
    if(arg_WHOLE)
      set(registration TEST ${arg_AREA}.${name})
    else()
      set(registration PREFIX ${arg_AREA}.)
    endif()
    dp_add_test_program(${name} SOURCES ${source} LIBS ${arg_LIBS}
      INCLUDE_DIRS ${arg_INCLUDE_DIRS} ${own_main} ${registration} ${labels} ${timeout})
  endwhile()
  # A THREADED name that is no program of the area would silently leave its
  # tests out of the sanitizer run.
  foreach(name IN LISTS arg_THREADED)
    if(NOT name IN_LIST named_threaded)
      message(FATAL_ERROR "dp_add_test_programs(${arg_AREA}): THREADED ${name} is none of its PROGRAMS")
    endif()
  endforeach()
endfunction()
