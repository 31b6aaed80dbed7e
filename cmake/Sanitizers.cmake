# TARROWBY_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# TARROWBY_SANITIZE=thread with ThreadSanitizer.
if(TARROWBY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARROWBY_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARROWBY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARROWBY_SANITIZE must be '', 'address' or 'thread'")
endif()
