# The Python speech engine, tested with Debian's python3 and python3-numpy
# (the engine's model packages are replaced by stand-ins inside the tests).
find_program(VARNEL_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNEL_TEST_PYTHON)
  find_program(VARNEL_TEST_PYTHON NAMES python3 REQUIRED)
endif()

foreach(module vad whisper_runner main backlog)
  add_test(NAME engine_${module}
    COMMAND ${VARNEL_TEST_PYTHON} -m unittest -v test_${module}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/engine)
  set_tests_properties(engine_${module} PROPERTIES
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 120)
endforeach()
