# Test support for the structured data layer.
add_library(tk_structured_testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/structured/exercise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/structured/value_writer.cpp
)
target_link_libraries(tk_structured_testing PUBLIC tk_structured)
