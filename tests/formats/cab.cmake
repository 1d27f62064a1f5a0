quilo_gtest(formats_cab_test SOURCES cab_test.cpp DEPS quilo_formats_cab LABELS binl)
