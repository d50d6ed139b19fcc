"""What an installer and an adopter see of the package: its version and licence."""

import importlib.metadata

import lorvex


def test_one_version_everywhere():
    assert lorvex.__version__ == importlib.metadata.version("orvane-lorvex")
    assert lorvex.__version__.count(".") == 2


def test_the_licence_travels_with_the_package():
    meta = importlib.metadata.metadata("orvane-lorvex")
    assert "Apache-2.0" in (meta.get("License") or "") + (meta.get("License-Expression") or "")
    assert "License :: OSI Approved :: Apache Software License" in meta.get_all("Classifier")
    assert meta.get_all("Project-URL")
    files = importlib.metadata.files("orvane-lorvex") or []
    licence = [f for f in files if f.name == "LICENSE"]
    assert licence and "Apache License" in licence[0].read_text()
