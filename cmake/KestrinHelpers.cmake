# kestrin_add_library(name SOURCES ... LIBS ...)
#   One static library per folder, linked against the shared settings.
function(kestrin_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC kestrin_settings ${ARG_LIBS})
endfunction()

# kestrin_add_test(name SOURCES ... LIBS ... [TIMEOUT s] [LABELS ...])
#   One QtTest executable, registered with CTest. Tests run offscreen and in
#   their own scratch directory so mainLog.log lands there.
function(kestrin_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE kestrin_settings Qt5::Test ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    set(workdir "${CMAKE_CURRENT_BINARY_DIR}/${name}.work")
    file(MAKE_DIRECTORY "${workdir}")
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${workdir}")
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KESTRIN_BIN_DIR=${PROJECT_BINARY_DIR}/bin")
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
endfunction()

# kestrin_add_folders(folder ...)
#   Adds the named sub-folders of the current folder, in the order given. A
#   named folder without a CMakeLists.txt, or a sub-folder with one that is
#   not named, stops the configure: a misspelt or forgotten folder would
#   otherwise drop its targets (and its tests) without a word.
function(kestrin_add_folders)
    foreach(dir IN LISTS ARGN)
        if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
            message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE} names \"${dir}\", which has no CMakeLists.txt")
        endif()
    endforeach()
    file(GLOB found RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
    foreach(file IN LISTS found)
        get_filename_component(dir "${file}" DIRECTORY)
        if(NOT dir IN_LIST ARGN)
            message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir} has a CMakeLists.txt; "
                                "add \"${dir}\" to the folder list in ${CMAKE_CURRENT_LIST_FILE}")
        endif()
    endforeach()
    foreach(dir IN LISTS ARGN)
        add_subdirectory(${dir})
    endforeach()
endfunction()
