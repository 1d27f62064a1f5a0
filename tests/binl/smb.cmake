# The SMB share test: request bytes, response checks, the conversation against a scripted server.
quilo_gtest(binl_smb_test SOURCES smb_test.cpp DEPS quilo_binl_logic LABELS binl)
