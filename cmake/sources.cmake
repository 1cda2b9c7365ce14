# Every .cpp below a folder belongs to that folder's library, so adding a
# module never means editing a list.
function(quorsel_glob out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  set(${out} ${found} PARENT_SCOPE)
endfunction()
