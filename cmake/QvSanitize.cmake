# AddressSanitizer and UndefinedBehaviorSanitizer; any report ends the program with a failure.
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QV_SANITIZE_BUILD=1)
endif()
