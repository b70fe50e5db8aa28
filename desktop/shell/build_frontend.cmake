# cmake -DFRONTEND=… -DDIST=… -DNPM=… -DNPX=… -P build_frontend.cmake
# Installs the front end's packages once (as package-lock.json pins them),
# then builds it into DIST.

if(NOT EXISTS "${FRONTEND}/node_modules")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${FRONTEND}")
  endif()
endif()

execute_process(COMMAND "${NPX}" --no-install vite build --outDir "${DIST}" --emptyOutDir
                        --logLevel warn
                WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the front end's build failed")
endif()
