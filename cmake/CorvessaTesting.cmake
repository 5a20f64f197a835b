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
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CORVESSA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;CORVESSA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
