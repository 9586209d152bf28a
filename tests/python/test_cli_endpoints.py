"""How the vantrel command shows and compares endpoints: user info hidden the
way the library hides it, and the stream name and its options kept as
written."""

from __future__ import annotations

import pytest

from vantrel.cli import common

REDACTED = {
    "plain": ("nats://127.0.0.1:4222/radio", "nats://127.0.0.1:4222/radio"),
    "password": ("nats://u:s3cret@h:4222/radio", "nats://***@h:4222/radio"),
    "token_tls": ("tls://s3cret@h:4222/radio", "tls://***@h:4222/radio"),
    "every_list_member": ("nats://u:s3cret@h1:1,u:s3cret@h2:2/r", "nats://***@h1:1,***@h2:2/r"),
    "at_sign_in_password": ("nats://u:p@s3cret@h:1/r", "nats://***@h:1/r"),
    "question_mark_in_password": ("nats://u:s3c?ret@h:1/r?lossless", "nats://***@h:1/r?lossless"),
    "question_mark_in_password_without_name": ("nats://u:s3c?ret@h:1", "nats://***@h:1"),
    "mistyped_user_info": ("nats://user:s3cret/r", "nats://user:***/r"),
    "mistyped_list_member": ("nats://h:1,user:s3cret/r", "nats://h:1,user:***/r"),
    "options_kept": ("nats://h:1/r?stripes=4&label=a@b", "nats://h:1/r?stripes=4&label=a@b"),
    "shm_at_sign_in_name_and_options": ("shm://a@b?x=c@d", "shm://a@b?x=c@d"),
}


@pytest.mark.parametrize("case", REDACTED)
def test_redact(case):
    endpoint, shown = REDACTED[case]
    assert common.redact(endpoint) == shown
    assert "s3c" not in common.redact(endpoint)


WITHOUT_OPTIONS = {
    "none": ("nats://h:1/r", "nats://h:1/r"),
    "nats": ("nats://h:1/r?stripes=4&lossless", "nats://h:1/r"),
    "list": ("tls://a:1,b:2/r?x", "tls://a:1,b:2/r"),
    "question_mark_in_password": ("nats://u:p?w@h:1/r?x", "nats://u:p?w@h:1/r"),
    "question_mark_in_password_without_name": ("nats://u:p?w@h:1", "nats://u:p?w@h:1"),
    "shm": ("shm://r?lossless", "shm://r"),
    "shm_default_name": ("shm://?lossless", "shm://"),
}


@pytest.mark.parametrize("case", WITHOUT_OPTIONS)
def test_without_options(case):
    endpoint, stream = WITHOUT_OPTIONS[case]
    assert common.without_options(endpoint) == stream
