# Writes the GResource description of the built front end: every file under
# DIST_DIR, served under /fr/varnel/medical/ui/. Run with cmake -P.
file(GLOB_RECURSE files RELATIVE ${DIST_DIR} ${DIST_DIR}/*)

# The page runs under "script-src 'self'" without hash sources: a script
# without src in a built page would be refused at run time, so refuse it here.
foreach(file IN LISTS files)
  if(file MATCHES "\\.html$")
    file(READ ${DIST_DIR}/${file} html)
    string(REGEX MATCHALL "<script[^>]*>" tags "${html}")
    foreach(tag IN LISTS tags)
      if(NOT tag MATCHES "src=")
        message(FATAL_ERROR "${file}: inline <script> found; the page policy only allows script files")
      endif()
    endforeach()
  endif()
endforeach()
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/fr/varnel/medical/ui\">\n")
foreach(file IN LISTS files)
  string(APPEND xml "    <file>${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT_XML} "${xml}")
