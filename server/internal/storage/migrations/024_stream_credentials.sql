-- +goose Up
ALTER TABLE camera_streams ADD COLUMN username TEXT NOT NULL DEFAULT '';
ALTER TABLE camera_streams ADD COLUMN password TEXT NOT NULL DEFAULT '';

-- Credentials move from the camera to each of its streams.
UPDATE camera_streams SET
    username = (SELECT COALESCE(c.rtsp_username, '') FROM cameras c WHERE c.id = camera_streams.camera_id),
    password = (SELECT COALESCE(c.rtsp_password, '') FROM cameras c WHERE c.id = camera_streams.camera_id)
WHERE EXISTS (
    SELECT 1 FROM cameras c WHERE c.id = camera_streams.camera_id
    AND (COALESCE(c.rtsp_username, '') <> '' OR COALESCE(c.rtsp_password, '') <> '')
);

-- +goose Down
ALTER TABLE camera_streams DROP COLUMN password;
ALTER TABLE camera_streams DROP COLUMN username;
