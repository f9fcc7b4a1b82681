-- +goose Up
ALTER TABLE cameras ADD COLUMN rtsp_username TEXT NOT NULL DEFAULT '';
ALTER TABLE cameras ADD COLUMN rtsp_password TEXT NOT NULL DEFAULT '';

-- +goose Down
ALTER TABLE cameras DROP COLUMN rtsp_password;
ALTER TABLE cameras DROP COLUMN rtsp_username;
