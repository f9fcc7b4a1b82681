-- +goose Up
DELETE FROM node_config WHERE key IN ('admin_login', 'admin_password_hash', 'admin_setup_done', 'jwt_secret');
