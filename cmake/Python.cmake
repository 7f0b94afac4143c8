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

# What the tests need to find all of it.
function(zot_python_tests target)
  target_compile_definitions(${target} PRIVATE
    ZOT_PYTHON_LIB="${ZOT_PYTHON_LIB}"
    ZOT_PYTHON_EXE="${ZOT_PYTHON_EXE}"
    ZOT_AES_MODULE="$<TARGET_FILE:AES>"
    ZOT_FAKEPY_DIR="${ZOT_FAKEPY_DIR}")
  add_dependencies(${target} AES ${ZOT_FAKEPY_TARGETS})
endfunction()
