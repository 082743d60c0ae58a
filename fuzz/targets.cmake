# Every fuzz target: its name, its source in fuzz/ and its compile
# definitions. The fuzz presets build each as a libFuzzer program (fuzz/);
# the normal suite replays their inputs through the same code (tests/fuzz).
macro(for_each_fuzz_target command)
  # The records a restored effect reads back, one set per target.
  cmake_language(CALL ${command} fuzz_clamp_state restoreRecords.cpp RECORD_SET=0)
  cmake_language(CALL ${command} fuzz_volume_records restoreRecords.cpp RECORD_SET=1)
  cmake_language(CALL ${command} fuzz_vertices_records restoreRecords.cpp RECORD_SET=2)
  cmake_language(CALL ${command} fuzz_objects_records restoreRecords.cpp RECORD_SET=3)
  # The settings file loaded through the dialog.
  cmake_language(CALL ${command} fuzz_settings_file settingsFile.cpp)
  # Scene files and their OBJ and glTF meshes.
  cmake_language(CALL ${command} fuzz_scene_file sceneFile.cpp)
  cmake_language(CALL ${command} fuzz_obj_mesh objMesh.cpp)
  cmake_language(CALL ${command} fuzz_gltf_mesh gltfMesh.cpp)
  # The whole run: scene or saved scene, effect, frames, exports, save.
  cmake_language(CALL ${command} fuzz_run runScene.cpp)
endmacro()
