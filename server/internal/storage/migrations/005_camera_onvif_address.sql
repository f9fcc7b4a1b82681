-- +goose Up
ALTER TABLE cameras ADD COLUMN onvif_address TEXT NOT NULL DEFAULT '';

-- +goose Down
ALTER TABLE cameras DROP COLUMN onvif_address;
