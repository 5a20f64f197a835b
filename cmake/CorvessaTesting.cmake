# corvessa_add_test(<name> SOURCES <files...> LIBS <targets...> [QT] [TIMEOUT <s>])
#
# One test executable per module. QT gives the executable a main() that
# creates a QApplication (offscreen), for tests of widgets and sockets.
function(corvessa_add_test name)
    cmake_parse_arguments(T "QT" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    if(T_QT)
        target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/qt_test_main.cpp)
        target_link_libraries(${name} PRIVATE GTest::gtest Qt6::Widgets)
    else()
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    target_link_libraries(${name} PRIVATE corvessa_test_support ${T_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 600)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CORVESSA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;CORVESSA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
