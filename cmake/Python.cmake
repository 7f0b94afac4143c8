# The Python 2.7 interpreter that packages run on, the cipher module "AES"
# built against it, and the recording stand-ins for its library that the
# tests load in its place.
#
# ZOT_PYTHON_PREFIX names a CPython 2.7 installation built with its shared
# library; by default the one that `pyenv prefix 2.7.18` reports.

if(NOT ZOT_PYTHON_PREFIX)
  execute_process(COMMAND pyenv prefix 2.7.18
                  OUTPUT_VARIABLE _zot_pyenv_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _zot_pyenv_rc)
  if(NOT _zot_pyenv_rc EQUAL 0)
    set(_zot_pyenv_prefix "")
  endif()
endif()
set(ZOT_PYTHON_PREFIX "${_zot_pyenv_prefix}" CACHE PATH
    "Prefix of the CPython 2.7 installation (with lib/libpython2.7.so.1.0)")

set(ZOT_PYTHON_LIB "${ZOT_PYTHON_PREFIX}/lib/libpython2.7.so.1.0")
set(ZOT_PYTHON_INCLUDE "${ZOT_PYTHON_PREFIX}/include/python2.7")
set(ZOT_PYTHON_EXE "${ZOT_PYTHON_PREFIX}/bin/python2.7")
foreach(_zot_need IN ITEMS "${ZOT_PYTHON_LIB}" "${ZOT_PYTHON_INCLUDE}/Python.h" "${ZOT_PYTHON_EXE}")
  if(NOT EXISTS "${_zot_need}")
    message(FATAL_ERROR
      "CPython 2.7 not found: ${_zot_need} is missing. Install it (pyenv install 2.7.18, "
      "built with --enable-shared) or point -DZOT_PYTHON_PREFIX=<prefix> at an installation "
      "that has lib/libpython2.7.so.1.0, include/python2.7 and bin/python2.7.")
  endif()
endforeach()

# build/AES.so, importable as "AES" by the embedded interpreter. Its
# interpreter symbols resolve against the library the launcher loaded.
add_library(AES MODULE source/aes/aesmodule.cpp)
set_target_properties(AES PROPERTIES PREFIX "" OUTPUT_NAME AES SUFFIX ".so"
                                     LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
target_include_directories(AES SYSTEM PRIVATE "${ZOT_PYTHON_INCLUDE}")
target_link_libraries(AES PRIVATE OpenSSL::Crypto)
# The C++ runtime goes inside, so that a package carrying AES.so need not
# carry libstdc++ and libgcc_s as well (the sanitizer runtime wants the
# shared ones).
if(NOT ZOT_SANITIZE)
  target_link_options(AES PRIVATE -static-libstdc++ -static-libgcc)
endif()

# Python 3: build/py3/AES.so, the same module built with the limited API
# against the headers of the oldest Python 3 served (3.6), so that one
# file serves 3.6 and every later 3.x. ZOT_PYTHON3_PREFIX names that
# installation (by default `pyenv prefix 3.6.15`); without one the build
# leaves the Python 3 modules out. ZOT_PYTHON3_PREFIXES lists every
# installed CPython 3.6 or later that has its shared library (the tests
# pick the versions they run from it): `pyenv versions --bare`, each under
# `pyenv root`/versions. ZOT_PY3_MODULE_DIR is where the Python 3 C
# modules go; zot_py3_module() builds one there.
if(NOT DEFINED ZOT_PYTHON3_PREFIX)
  execute_process(COMMAND pyenv prefix 3.6.15
                  OUTPUT_VARIABLE _zot_py3_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _zot_py3_rc)
  if(NOT _zot_py3_rc EQUAL 0)
    set(_zot_py3_prefix "")
  endif()
  set(ZOT_PYTHON3_PREFIX "${_zot_py3_prefix}" CACHE PATH
      "Prefix of the CPython 3.6 installation whose headers build the Python 3 modules")
endif()
set(ZOT_PYTHON3_INCLUDE "${ZOT_PYTHON3_PREFIX}/include/python3.6m")
set(ZOT_PY3_MODULE_DIR "${CMAKE_BINARY_DIR}/py3")
if(ZOT_PYTHON3_PREFIX AND EXISTS "${ZOT_PYTHON3_INCLUDE}/Python.h")
  set(ZOT_HAVE_PYTHON3 ON)
else()
  set(ZOT_HAVE_PYTHON3 OFF)
  message(STATUS "No CPython 3.6 headers: the Python 3 modules are not built")
endif()

set(ZOT_PYTHON3_PREFIXES "")
execute_process(COMMAND pyenv root OUTPUT_VARIABLE _zot_pyenv_root
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _zot_root_rc)
execute_process(COMMAND pyenv versions --bare OUTPUT_VARIABLE _zot_versions
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _zot_versions_rc)
if(_zot_root_rc EQUAL 0 AND _zot_versions_rc EQUAL 0)
  string(REPLACE "\n" ";" _zot_versions "${_zot_versions}")
  foreach(_zot_v IN LISTS _zot_versions)
    if(_zot_v MATCHES "^3\\.([0-9]+)\\.[0-9]+$")
      if(CMAKE_MATCH_1 GREATER_EQUAL 6)
        file(GLOB _zot_lib "${_zot_pyenv_root}/versions/${_zot_v}/lib/libpython3.*.so.1.0")
        if(_zot_lib)
          list(APPEND ZOT_PYTHON3_PREFIXES "${_zot_pyenv_root}/versions/${_zot_v}")
        endif()
      endif()
    endif()
  endforeach()
endif()

# Builds the Python 3 module `name` (importable under that name) from the
# sources given, as ZOT_PY3_MODULE_DIR/name.so, in target py3-name.
function(zot_py3_module name)
  if(NOT ZOT_HAVE_PYTHON3)
    return()
  endif()
  add_library(py3-${name} MODULE ${ARGN})
  set_target_properties(py3-${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX ".so"
                                               LIBRARY_OUTPUT_DIRECTORY "${ZOT_PY3_MODULE_DIR}")
  target_include_directories(py3-${name} SYSTEM PRIVATE "${ZOT_PYTHON3_INCLUDE}")
  target_compile_definitions(py3-${name} PRIVATE Py_LIMITED_API=0x03060000)
endfunction()

zot_py3_module(AES source/aes/aesmodule.cpp)
if(TARGET py3-AES)
  target_link_libraries(py3-AES PRIVATE OpenSSL::Crypto)
  if(NOT ZOT_SANITIZE)
    target_link_options(py3-AES PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endif()

# Recording stand-ins: build/fakepy/fakepy-NAME.so, each lacking the
# symbols given after its name.
set(ZOT_FAKEPY_DIR "${CMAKE_BINARY_DIR}/fakepy")
set(ZOT_FAKEPY_TARGETS "")
function(zot_fakepy name)
  set(target fakepy-${name})
  add_library(${target} MODULE tests/fakepy/fakepython.cpp)
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY "${ZOT_FAKEPY_DIR}")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/source/include")
  if(NOT ARGN)
    target_compile_definitions(${target} PRIVATE FAKEPY_CHECK_TABLE)
  endif()
  foreach(symbol IN LISTS ARGN)
    target_compile_definitions(${target} PRIVATE OMIT_${symbol})
  endforeach()
  set(ZOT_FAKEPY_TARGETS ${ZOT_FAKEPY_TARGETS} ${target} PARENT_SCOPE)
endfunction()
zot_fakepy(full)
zot_fakepy(no-Py_FrozenFlag Py_FrozenFlag)
zot_fakepy(no-PySys_AddWarnOption PySys_AddWarnOption)
zot_fakepy(no-PySys_SetObject PySys_SetObject)
zot_fakepy(no-ExecCode-ErrPrint PyImport_ExecCodeModule PyErr_Print)
zot_fakepy(no-py2-only PyString_FromStringAndSize PyFile_FromString PyString_AsString PyInt_AsLong)
zot_fakepy(no-py3 PY3)

# Where the tests find all of it: compile definitions for `target` (the
# test kit); and what a program that runs tests needs built first.
function(zot_python_paths target)
  target_compile_definitions(${target} PRIVATE
    ZOT_PYTHON_LIB="${ZOT_PYTHON_LIB}"
    ZOT_PYTHON_EXE="${ZOT_PYTHON_EXE}"
    ZOT_AES_MODULE="$<TARGET_FILE:AES>"
    ZOT_FAKEPY_DIR="${ZOT_FAKEPY_DIR}"
    ZOT_PYTHON3_PREFIXES="$<JOIN:${ZOT_PYTHON3_PREFIXES},:>"
    ZOT_AES_MODULE3="$<$<TARGET_EXISTS:py3-AES>:${ZOT_PY3_MODULE_DIR}/AES.so>")
endfunction()
set(ZOT_PYTHON_TEST_TARGETS AES ${ZOT_FAKEPY_TARGETS})
if(TARGET py3-AES)
  list(APPEND ZOT_PYTHON_TEST_TARGETS py3-AES)
endif()
