# Run by CPack between staging the install tree and packing it: every file
# and folder gets one time (SOURCE_DATE_EPOCH, which scripts/dist.sh sets to
# the last commit's time when it is not set) and modes that the packer's
# umask does not decide, so that two packings give the same bytes.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
  set(epoch 0)
endif()
execute_process(COMMAND chmod -R u+rwX,go+rX,go-w "${CPACK_TEMPORARY_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -exec touch -h -d "@${epoch}" {} +
                COMMAND_ERROR_IS_FATAL ANY)
