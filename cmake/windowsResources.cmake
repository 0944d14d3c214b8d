# orvid_windows_resources(<target>): gives a Windows program the resources of
# orvid.exe: the version resource, the manifest (asInvoker) and the message
# table the event log reads (made with windmc from foundation/win32/orvidMessages.mc).
set(ORVID_WIN32_DIR ${PROJECT_SOURCE_DIR}/foundation/win32)
set(ORVID_MESSAGES_DIR ${CMAKE_BINARY_DIR}/messages)
add_custom_command(
  OUTPUT ${ORVID_MESSAGES_DIR}/orvidMessages.rc ${ORVID_MESSAGES_DIR}/orvidMessages.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVID_MESSAGES_DIR}
  COMMAND ${CMAKE_MC_COMPILER} -U -h ${ORVID_MESSAGES_DIR} -r ${ORVID_MESSAGES_DIR}
          ${ORVID_WIN32_DIR}/orvidMessages.mc
  DEPENDS ${ORVID_WIN32_DIR}/orvidMessages.mc
  VERBATIM)
add_custom_target(orvid_messages DEPENDS ${ORVID_MESSAGES_DIR}/orvidMessages.rc)

function(orvid_windows_resources target)
  target_sources(${target} PRIVATE ${ORVID_WIN32_DIR}/orvid.rc)
  set_property(SOURCE ${ORVID_WIN32_DIR}/orvid.rc APPEND PROPERTY OBJECT_DEPENDS
               ${ORVID_MESSAGES_DIR}/orvidMessages.rc ${ORVID_WIN32_DIR}/orvid.manifest
               ${ORVID_WIN32_DIR}/versionInfo.h)
  target_include_directories(${target} PRIVATE ${ORVID_MESSAGES_DIR} ${PROJECT_SOURCE_DIR})
  add_dependencies(${target} orvid_messages)
endfunction()
