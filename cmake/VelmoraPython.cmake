# Locates a CPython >= 3.12 for its headers. VELMORA_PYTHON (environment or cache) overrides the search.
# The module is built against the limited API, so only the headers are used; libpython is never linked.
set(_velmora_candidates "")
if(DEFINED ENV{VELMORA_PYTHON})
  list(APPEND _velmora_candidates "$ENV{VELMORA_PYTHON}")
elseif(DEFINED VELMORA_PYTHON)
  list(APPEND _velmora_candidates "${VELMORA_PYTHON}")
else()
  set(_roots "$ENV{PYENV_ROOT}" "$ENV{HOME}/.pyenv" "/root/.pyenv")
  foreach(root ${_roots})
    if(root)
      file(GLOB _found "${root}/versions/3.12*/bin/python3" "${root}/versions/3.1[3-9]*/bin/python3")
      list(APPEND _velmora_candidates ${_found})
    endif()
  endforeach()
  foreach(name python3.12 python3.13 python3.14 python3)
    find_program(_prog_${name} ${name})
    if(_prog_${name})
      list(APPEND _velmora_candidates "${_prog_${name}}")
    endif()
  endforeach()
  # Tried last: the interpreter that runs the pip build backend, which may be found nowhere else.
  if(VELMORA_PYTHON_FALLBACK)
    list(APPEND _velmora_candidates "${VELMORA_PYTHON_FALLBACK}")
  endif()
endif()

set(VELMORA_PYTHON_EXECUTABLE "")
foreach(candidate ${_velmora_candidates})
  execute_process(
    COMMAND "${candidate}" -c "import sys, sysconfig; sys.stdout.write(('%d.%d;' % sys.version_info[:2]) + sysconfig.get_path('include'))"
    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0)
    list(GET _out 0 _ver)
    list(GET _out 1 _inc)
    if(_ver VERSION_GREATER_EQUAL 3.12 AND EXISTS "${_inc}/Python.h")
      set(VELMORA_PYTHON_EXECUTABLE "${candidate}")
      set(VELMORA_PYTHON_INCLUDE_DIR "${_inc}")
      set(VELMORA_PYTHON_VERSION "${_ver}")
      break()
    endif()
  endif()
endforeach()
if(NOT VELMORA_PYTHON_EXECUTABLE)
  message(FATAL_ERROR "No CPython >= 3.12 with development headers found; set VELMORA_PYTHON")
endif()
message(STATUS "Python headers: ${VELMORA_PYTHON_INCLUDE_DIR} (${VELMORA_PYTHON_EXECUTABLE}, ${VELMORA_PYTHON_VERSION})")

# Everything that includes Python.h links this interface target.
add_library(velmora_python_headers INTERFACE)
target_include_directories(velmora_python_headers SYSTEM INTERFACE "${VELMORA_PYTHON_INCLUDE_DIR}")
target_compile_definitions(velmora_python_headers INTERFACE Py_LIMITED_API=0x030C0000 PY_SSIZE_T_CLEAN)

# Links a C++ test executable against the found interpreter's libpython, so it
# can embed CPython (for comparisons with CPython's own `ast`). Sets
# VELMORA_TEST_PYTHON_HOME on the target; does nothing when the interpreter has
# no shared library to link.
function(velmora_embed_python target)
  execute_process(
    COMMAND "${VELMORA_PYTHON_EXECUTABLE}" -c
            "import sys, sysconfig; sys.stdout.write(sys.base_prefix + ';' + sysconfig.get_config_var('LIBDIR') + ';' + sysconfig.get_config_var('LDLIBRARY'))"
    OUTPUT_VARIABLE _embed RESULT_VARIABLE _embed_rc)
  if(NOT _embed_rc EQUAL 0)
    return()
  endif()
  list(GET _embed 0 _home)
  list(GET _embed 1 _libdir)
  list(GET _embed 2 _ldlib)
  if(NOT EXISTS "${_libdir}/${_ldlib}")
    return()
  endif()
  target_include_directories(${target} SYSTEM PRIVATE "${VELMORA_PYTHON_INCLUDE_DIR}")
  target_compile_definitions(${target} PRIVATE VELMORA_TEST_PYTHON_HOME="${_home}")
  target_link_libraries(${target} PRIVATE "${_libdir}/${_ldlib}")
  set_target_properties(${target} PROPERTIES BUILD_RPATH "${_libdir}")
endfunction()
