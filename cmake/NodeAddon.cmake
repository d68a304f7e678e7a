# Node-API addons are built against node-addon-api and node-api-headers from npm
# (installed by scripts/setup.sh into node_modules).
#
# pellix_napi exists in every build: sanitizer builds compile code that includes
# napi.h into native tests without building an addon.
set(PELLIX_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${PELLIX_NODE_MODULES}/node-addon-api/napi.h OR
   NOT EXISTS ${PELLIX_NODE_MODULES}/node-api-headers/include/node_api.h)
  message(FATAL_ERROR "node-addon-api / node-api-headers missing: run 'npm ci' first")
endif()
add_library(pellix_napi INTERFACE)
target_include_directories(pellix_napi SYSTEM INTERFACE
  ${PELLIX_NODE_MODULES}/node-addon-api
  ${PELLIX_NODE_MODULES}/node-api-headers/include)
# NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS: an error that cannot be thrown into a
# JavaScript environment being torn down (a terminated worker) is dropped instead
# of being thrown again as a C++ exception, which would end the whole process.
target_compile_definitions(pellix_napi INTERFACE NAPI_VERSION=8 NAPI_CPP_EXCEPTIONS NODE_ADDON_API_DISABLE_DEPRECATED
  NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS)
target_compile_options(pellix_napi INTERFACE -fexceptions)

# pellix_add_addon(<name> SOURCES ...): builds <name>.node into the addon folder.
# Does nothing in builds without addons (PELLIX_BUILD_ADDONS=OFF); callers guard
# anything else they attach to the target with `if(TARGET <name>)`.
# The Node-API symbols are resolved from the host process when the addon loads.
function(pellix_add_addon name)
  if(NOT PELLIX_BUILD_ADDONS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${PELLIX_ADDON_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE pellix_napi)
endfunction()
