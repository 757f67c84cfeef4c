# AddressSanitizer and UndefinedBehaviorSanitizer; any report ends the program with a failure.
# float-cast-overflow (a double outside the range of the integer it is converted to, or NaN)
# is not part of -fsanitize=undefined in GCC or clang: it is asked for by name.
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow
                      -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
  add_compile_definitions(QV_SANITIZE_BUILD=1)
  # Line tables are all the sanitizers' reports need; full debug information made each
  # test build tree several gigabytes and its links slow.
  add_compile_options(-g1)
endif()
