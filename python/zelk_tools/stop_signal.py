"""The stop of the tools' main loops by SIGINT and SIGTERM."""

import signal


class Stopped:
    """Set by SIGINT and SIGTERM once `catch` has run: the loop ends after the
    frame in hand, so a signal never cuts a write or a publication in half."""

    flag = False

    @classmethod
    def set(cls, signum, frame):
        cls.flag = True

    @classmethod
    def catch(cls):
        signal.signal(signal.SIGTERM, cls.set)
        signal.signal(signal.SIGINT, cls.set)
