-- +goose Up
ALTER TABLE segments RENAME COLUMN file_path TO storage_key;

-- Absolute keys (root/segments/<camera id>/<date>/<ms>.mp4) become relative to
-- the storage path: they start at the camera id.
UPDATE segments SET storage_key = substr(storage_key, instr(storage_key, camera_id))
WHERE substr(storage_key, 1, 1) = '/' AND instr(storage_key, camera_id) > 0;

-- +goose Down
ALTER TABLE segments RENAME COLUMN storage_key TO file_path;
