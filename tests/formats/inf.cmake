quilo_gtest(formats_inf_test SOURCES inf_test.cpp DEPS quilo_formats_inf LABELS binl)
