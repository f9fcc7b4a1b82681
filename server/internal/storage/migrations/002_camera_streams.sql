-- +goose Up
ALTER TABLE cameras ADD COLUMN sub_stream_url TEXT NOT NULL DEFAULT '';
ALTER TABLE cameras ADD COLUMN onvif_profiles TEXT NOT NULL DEFAULT '[]';

-- +goose Down
ALTER TABLE cameras DROP COLUMN onvif_profiles;
ALTER TABLE cameras DROP COLUMN sub_stream_url;
