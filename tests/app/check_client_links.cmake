# cmake -DCLIENT=<client executable> -P check_client_links.cmake
# Fails when the client executable needs libcurl or holds code of the PTZ layer, the feed preview
# widget or the receiver base.
find_program(READELF readelf REQUIRED)
find_program(NM nm REQUIRED)
execute_process(COMMAND ${READELF} -d ${CLIENT} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${CLIENT}")
endif()
if(dynamic MATCHES "libcurl")
    message(FATAL_ERROR "${CLIENT} needs libcurl")
endif()
execute_process(COMMAND ${NM} -C ${CLIENT} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${CLIENT}")
endif()
foreach(name sv::video::Ptz sv::video::OnvifBackend sv::video::OnvifCamera sv::video::SoapClient
             sv::video::VideoFeedPreviewWidget sv::video::VideoReceiver curl_easy)
    string(FIND "${symbols}" "${name}" found)
    if(NOT found EQUAL -1)
        message(FATAL_ERROR "${CLIENT} holds ${name}")
    endif()
endforeach()
message(STATUS "${CLIENT} links no shared video component")
