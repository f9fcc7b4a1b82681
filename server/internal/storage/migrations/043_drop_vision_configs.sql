-- +goose Up
DROP TABLE IF EXISTS vision_configs;
