"""Fixtures giving a started scripted agent (tests/kit/scripted_agent.py), stopped after the test.

    def test_x(agent):                  # an agent that accepts, records and holds every connection
        agent.script = [[metadata(), replies(complete())]]   # may be set before the client connects

    def test_y(start_agent):            # a factory for one or more agents with their own scripts
        first = start_agent([[reject(401)], [metadata()]])
"""
import pytest

from kit.scripted_agent import ScriptedAgent


@pytest.fixture
def start_agent():
    started = []

    def start(script=None, **options):
        agent = ScriptedAgent(script, **options).start()
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.stop()


@pytest.fixture
def agent(start_agent):
    return start_agent()
