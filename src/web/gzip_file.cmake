# cmake -DIN=<file> -DOUT=<file.gz> -P gzip_file.cmake
# The gzip copy of one embedded file, made once at build time so that the
# admin server never compresses a static file per request.
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(ARCHIVE_CREATE OUTPUT "${OUT}" PATHS "${IN}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
