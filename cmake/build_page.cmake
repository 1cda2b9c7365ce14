# Builds the page for the program: cmake -DUI_DIR=.. -DOUT_DIR=.. -DSTAMP=..
# -DNODE=.. -DNPM=.. -P build_page.cmake
#
# The page's packages are installed exactly as locked (npm ci) when
# node_modules is missing or older than the lock file; then the page is
# type-checked and built into OUT_DIR.

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the page: ${what} failed (${rc})")
  endif()
endfunction()

set(marker ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${marker} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${marker})
  message(STATUS "Installing the page's packages (npm ci)")
  run("npm ci" ${NPM} ci --no-audit --no-fund)
endif()
run("tsc" ${NODE} node_modules/typescript/bin/tsc --noEmit)
run("vite build" ${NODE} node_modules/vite/bin/vite.js build --outDir ${OUT_DIR} --emptyOutDir --logLevel warn)
file(TOUCH ${STAMP})
