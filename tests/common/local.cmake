# The two forms of Picture each define how a picture is read, so each has a test program of its own.
project_add_test(NAME common_svg_picture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/svg/picture_test.cpp
  LIBS common_picture_svg Qt6::Svg test_support test_gui_main)
project_add_test(NAME common_png_picture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/png/picture_test.cpp
  LIBS common_picture_png test_support test_gui_main)
