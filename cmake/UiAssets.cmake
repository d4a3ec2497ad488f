# Placeholder until the page build is wired in: an empty asset library.
if(NOT TARGET brisel_ui_assets)
  add_library(brisel_ui_assets INTERFACE)
endif()
