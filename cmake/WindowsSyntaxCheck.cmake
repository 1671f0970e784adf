# cmake -DCOMPILER=... -DQT_INCLUDE_DIR=... -DSOURCE_DIR=... -DBUILD_DIR=... -DFOLDERS="a;b"
#       -P WindowsSyntaxCheck.cmake
#
# Checks the syntax of every product source in FOLDERS as a Windows compiler
# sees it: the MinGW-w64 cross compiler, with the include paths and
# definitions the real build uses (from compile_commands.json, so the
# generated headers are found), against the Qt headers of this system. The
# compiler defines _WIN32, so Qt defines Q_OS_WIN and the Windows branches
# are the ones compiled. Nothing is built or linked: it catches what would
# not compile there (a missing include, a name only one side declares).

foreach(var COMPILER QT_INCLUDE_DIR SOURCE_DIR BUILD_DIR FOLDERS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "WindowsSyntaxCheck: ${var} is not set")
    endif()
endforeach()
set(commands "${BUILD_DIR}/compile_commands.json")
if(NOT EXISTS "${commands}")
    message(FATAL_ERROR "WindowsSyntaxCheck: ${commands} is missing; configure the build first")
endif()

# The check is worth nothing if the Windows branches are not the ones seen.
string(REPLACE ";" "-" probe_name "${FOLDERS}")
set(probe "${BUILD_DIR}/windows-syntax-probe-${probe_name}.cpp")
file(WRITE "${probe}" "#include <QtCore/qglobal.h>\n#ifndef Q_OS_WIN\n#error Q_OS_WIN is not defined\n#endif\n")
execute_process(COMMAND "${COMPILER}" -std=c++17 -fsyntax-only -isystem "${QT_INCLUDE_DIR}" "${probe}"
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "WindowsSyntaxCheck: Q_OS_WIN is not defined for ${COMPILER}:\n${errors}")
endif()

# The libraries' headers the product includes (zlib, OpenSSL) come from this
# system, and only they: a shadow folder links them one by one, so a Linux-only
# system header still fails as it would on Windows. One folder per group, as
# the groups run side by side.
set(shim "${BUILD_DIR}/windows-syntax-include-${probe_name}")
file(REMOVE_RECURSE "${shim}")
file(MAKE_DIRECTORY "${shim}/openssl")
foreach(header zlib.h zconf.h)
    if(EXISTS "/usr/include/${header}")
        file(CREATE_LINK "/usr/include/${header}" "${shim}/${header}" SYMBOLIC)
    endif()
endforeach()
file(GLOB openssl_headers /usr/include/openssl/*.h /usr/include/*-linux-gnu/openssl/*.h)
foreach(header IN LISTS openssl_headers)
    get_filename_component(name "${header}" NAME)
    file(CREATE_LINK "${header}" "${shim}/openssl/${name}" SYMBOLIC)
endforeach()

file(READ "${commands}" json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(checked 0)
set(failures "")
foreach(index RANGE ${last})
    string(JSON file GET "${json}" ${index} file)
    set(wanted FALSE)
    foreach(folder IN LISTS FOLDERS)
        string(FIND "${file}" "${SOURCE_DIR}/${folder}/" at)
        get_filename_component(parent "${file}" DIRECTORY)
        if(at EQUAL 0 AND parent STREQUAL "${SOURCE_DIR}/${folder}" AND file MATCHES "\\.cpp$")
            set(wanted TRUE)
        endif()
    endforeach()
    if(NOT wanted)
        continue()
    endif()
    string(JSON command GET "${json}" ${index} command)
    separate_arguments(arguments UNIX_COMMAND "${command}")
    # Only what says where headers are and what is defined; the host
    # compiler's code generation and warning flags stay behind, and so does
    # the Linux mkspec (its qplatformdefs.h is for Linux).
    set(flags -idirafter "${shim}")
    set(next_is_system FALSE)
    foreach(argument IN LISTS arguments)
        if(next_is_system)
            if(NOT argument MATCHES "/mkspecs/")
                list(APPEND flags -isystem "${argument}")
            endif()
            set(next_is_system FALSE)
        elseif(argument STREQUAL "-isystem")
            set(next_is_system TRUE)
        elseif(argument MATCHES "^-(D|I|std=)")
            list(APPEND flags "${argument}")
        endif()
    endforeach()
    execute_process(COMMAND "${COMPILER}" ${flags} -fsyntax-only "${file}" RESULT_VARIABLE result
                    ERROR_VARIABLE errors)
    math(EXPR checked "${checked} + 1")
    if(NOT result EQUAL 0)
        string(APPEND failures "${file}:\n${errors}\n")
    endif()
endforeach()

if(checked EQUAL 0)
    message(FATAL_ERROR "WindowsSyntaxCheck: no source of ${FOLDERS} in ${commands}")
endif()
if(failures)
    message(FATAL_ERROR "WindowsSyntaxCheck: ${FOLDERS} do not compile for Windows:\n${failures}")
endif()
message(STATUS "WindowsSyntaxCheck: ${checked} sources of ${FOLDERS} compile for Windows")
