# The fuzz targets over the records the game writes for the rebuilt UI, the settings file
# and the scripts and names read from it, the disc-image check and the image files.
qvn_fuzz_target(records SOURCES fuzz_records.cpp LIBS qvn_ui qvn_fonts qvn_peer)
qvn_fuzz_target(settings SOURCES fuzz_settings.cpp LIBS qvn_menu)
qvn_fuzz_target(disc SOURCES fuzz_disc.cpp LIBS qvn_menu)
# The image decoder is built into the PNG target from its header (see fuzz_png_stb.cpp).
qvn_fuzz_target(png SOURCES fuzz_png.cpp fuzz_png_stb.cpp LIBS qvn_ui)
