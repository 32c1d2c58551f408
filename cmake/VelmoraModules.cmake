# velmora_module(<name> DEPS ...): every .cpp under src/<name>/ becomes the static library velmora_<name>.
# An empty folder still yields a library (an interface stub) so that dependants link.
function(velmora_module name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
    if(sources)
        add_library(velmora_${name} STATIC ${sources})
        target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
        target_compile_options(velmora_${name} PRIVATE ${VELMORA_WARNINGS})
        target_link_libraries(velmora_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
        add_dependencies(velmora_${name} velmora_generated)
    else()
        add_library(velmora_${name} INTERFACE)
        target_include_directories(velmora_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
        target_link_libraries(velmora_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    endif()
endfunction()

# velmora_unit_tests(<name> DEPS ...): every .cpp under tests/unit/<name>/ becomes <name>_tests.
function(velmora_unit_tests name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/${name}/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${name}_tests ${sources})
    target_compile_options(${name}_tests PRIVATE ${VELMORA_WARNINGS})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
    target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} velmora_test_support GTest::gtest GTest::gmock GTest::gtest_main
        PkgConfig::HTTPLIB OpenSSL::SSL)
    target_compile_definitions(${name}_tests PRIVATE
        VELMORA_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/unit/${name}/fixtures"
        VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # The suppressions matter only to the tsan preset's builds. Tests write under the system temp folder (each in
    # folders of its own), never into the build tree.
    gtest_discover_tests(${name}_tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/tests/unit/tsan.supp")
endfunction()
