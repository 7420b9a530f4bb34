# cmake -DGZIP=gzip -DSOURCE=file -DOUTPUT=file.gz -P gzip.cmake
# Writes OUTPUT as `gzip -9n` of SOURCE.
get_filename_component(directory ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${directory})
execute_process(COMMAND ${GZIP} -9 -n -c INPUT_FILE ${SOURCE} OUTPUT_FILE ${OUTPUT}.tmp
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${GZIP} -9 -n failed on ${SOURCE}: ${status}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
