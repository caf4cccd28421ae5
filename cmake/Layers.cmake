# The layers of src/ and what each may use. A library sees only its own folder and the
# folders of the layers below it: its include path is a folder of links to exactly those, so
# an include of a higher layer does not compile. tests/LayersTest.cmake checks the same
# table against every #include, and that the layers below the windows include no Qt.
set(ZUBO_LAYERS platform strings engine ui app splitter editor)
set(ZUBO_LAYER_USES_platform "")
set(ZUBO_LAYER_USES_strings platform)
set(ZUBO_LAYER_USES_engine strings platform)
set(ZUBO_LAYER_USES_ui "")
set(ZUBO_LAYER_USES_app engine strings platform ui)
set(ZUBO_LAYER_USES_splitter ui)
set(ZUBO_LAYER_USES_editor app engine strings platform ui splitter)
set(ZUBO_LAYERS_WITHOUT_QT platform strings engine)

# zubo_layer_include_dir(<layer> <out-var>): the folder of links that is <layer>'s include path.
function(zubo_layer_include_dir layer out)
  set(dir ${PROJECT_BINARY_DIR}/layers/${layer})
  foreach(l IN ITEMS ${layer} ${ZUBO_LAYER_USES_${layer}})
    if(NOT EXISTS ${dir}/${l})
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${l} ${dir}/${l} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()
