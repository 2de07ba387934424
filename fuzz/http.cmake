# HTTP requests: the reading of a request off the wire (parser, framing, chunks, headers), the form
# and query parser, the multipart parser and the binding dispatch over every content type.
foreach(target http_request http_form http_multipart http_binding)
  mesh_fuzz(${target} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}.cc DEPS mesh::http mesh::log)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
endforeach()
