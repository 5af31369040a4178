# Language level, warnings and sanitizers shared by every target of the project.
add_library(tollmarsh_flags INTERFACE)
add_library(tollmarsh::flags ALIAS tollmarsh_flags)
target_compile_features(tollmarsh_flags INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(tollmarsh_flags INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wnon-virtual-dtor)
if(TOLLMARSH_WERROR)
    target_compile_options(tollmarsh_flags INTERFACE -Werror)
endif()

if(TOLLMARSH_SANITIZE)
    # Applied to everything, third-party code built here included, so that
    # instrumented and uninstrumented code never meet inside one binary.
    add_compile_options(-fsanitize=${TOLLMARSH_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${TOLLMARSH_SANITIZE})
endif()

# Adds a GoogleTest executable that CTest runs as one test.
#   tollmarsh_add_test(NAME foundation_tests SOURCES a.cpp b.cpp LIBS tollmarsh::foundation [LABELS threads])
function(tollmarsh_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE tollmarsh::flags ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 600)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
        ENVIRONMENT "TOLLMARSH_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
endfunction()

# Declares the static library of one source folder: tollmarsh_<layer>, alias tollmarsh::<layer>,
# built from every .cpp of the folder, linking the given lower layers PUBLIC.
#   tollmarsh_add_layer(net DEPENDS tollmarsh::platform tollmarsh::foundation)
function(tollmarsh_add_layer layer)
    cmake_parse_arguments(L "" "" "DEPENDS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(tollmarsh_${layer} STATIC ${sources})
    add_library(tollmarsh::${layer} ALIAS tollmarsh_${layer})
    target_include_directories(tollmarsh_${layer} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tollmarsh_${layer} PUBLIC tollmarsh::flags ${L_DEPENDS})
endfunction()

# The test executable of one test folder, built from every .cpp in it.
#   tollmarsh_add_folder_test(net LIBS tollmarsh::net tollmarsh::testsupport)
function(tollmarsh_add_folder_test folder)
    cmake_parse_arguments(F "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    tollmarsh_add_test(NAME ${folder}_tests SOURCES ${sources} LIBS ${F_LIBS} TIMEOUT ${F_TIMEOUT}
        LABELS ${F_LABELS})
endfunction()
