# Building the program alone must build the App it loads at run time: nothing links App, so only
# a declared dependency puts it among the program's inputs. Asks Ninja for every input of the
# target, so it needs no second build.
#   cmake -DNINJA=<ninja> -DBUILD_DIR=<build> -DTARGET=varnel -DLOADS=bin/libApp.so -P <this>
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t inputs ${TARGET}
  OUTPUT_VARIABLE inputs RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ninja -t inputs ${TARGET} failed: ${err}")
endif()
string(REPLACE "\n" ";" inputs "${inputs}")
if(NOT LOADS IN_LIST inputs)
  message(FATAL_ERROR "building ${TARGET} does not build ${LOADS}, which it loads at start")
endif()
