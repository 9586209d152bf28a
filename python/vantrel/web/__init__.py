"""The page of `vantrel web`: index.html, view.js and view.css, served as
they are (no build step, nothing fetched from elsewhere)."""
