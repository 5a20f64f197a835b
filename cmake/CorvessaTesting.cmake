# corvessa_add_test(<name> SOURCES <files...> LIBS <targets...> [QT | QTCORE] [TIMEOUT <s>])
#
# One test executable per module. QT gives the executable a main() that
# creates a QApplication (offscreen), for tests of widgets; QTCORE one that
# creates a QCoreApplication, for sockets and event loops without widgets.
function(corvessa_add_test name)
    cmake_parse_arguments(T "QT;QTCORE" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    if(T_QT)
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/qt_test_main.cpp)
        target_link_libraries(${name} PRIVATE GTest::gtest Qt6::Widgets)
    elseif(T_QTCORE)
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/qt_core_test_main.cpp)
        target_link_libraries(${name} PRIVATE GTest::gtest Qt6::Core)
    else()
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    target_link_libraries(${name} PRIVATE corvessa_test_support ${T_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 600)
    endif()
    corvessa_test_environment(env)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# corvessa_test_environment(<variable>)
#
# Everything a test needs is set through this, so a bare ctest in the build
# folder runs it as scripts/test.sh does.
function(corvessa_test_environment variable)
    set(env "QT_QPA_PLATFORM=offscreen" "CORVESSA_NONINTERACTIVE=1"
        "CORVESSA_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "CORVESSA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    if(CORVESSA_SANITIZE)
        list(APPEND env
            "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0"
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    endif()
    set(${variable} "${env}" PARENT_SCOPE)
endfunction()
