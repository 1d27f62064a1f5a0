# The "." and ".." normaliser that the FTP and HTTP servers share: run with their tests too.
quilo_gtest(platform_path_normalize_test
  SOURCES path_normalize_test.cpp
  DEPS quilo_platform LABELS platform ftp http)
