# A small Flask application with templates and static files beside it,
# exercised through Flask's test client: routes, JSON, forms, sessions,
# errors and a blueprint.
from flask import Blueprint, Flask, abort, jsonify, render_template, request, session

app = Flask(__name__)
app.config['SECRET_KEY'] = 'not-secret'
api = Blueprint('api', __name__, url_prefix='/api')
TODOS = [{'id': 1, 'title': 'write tests', 'done': False}]


@app.route('/')
def index():
    return render_template('index.html', todos=TODOS, user=session.get('user'))


@app.route('/login', methods=['POST'])
def login():
    session['user'] = request.form['name']
    return 'welcome %s' % session['user']


@api.route('/todos', methods=['GET', 'POST'])
def todos():
    if request.method == 'POST':
        item = {'id': len(TODOS) + 1, 'title': request.get_json()['title'], 'done': False}
        TODOS.append(item)
        return jsonify(item), 201
    return jsonify(TODOS)


@api.route('/todos/<int:todo_id>')
def todo(todo_id):
    for item in TODOS:
        if item['id'] == todo_id:
            return jsonify(item)
    abort(404)


app.register_blueprint(api)

if __name__ == '__main__':
    client = app.test_client()
    r = client.get('/')
    print(r.status_code, r.get_data(as_text=True))
    print(client.post('/login', data={'name': 'ada'}).get_data(as_text=True))
    print(client.get('/').get_data(as_text=True).splitlines()[0])
    r = client.post('/api/todos', json={'title': 'ship it'})
    print(r.status_code, r.get_json())
    print(client.get('/api/todos').get_json())
    print(client.get('/api/todos/9').status_code)
    r = client.get('/static/style.css')
    print(r.status_code, r.mimetype, r.get_data(as_text=True).strip())
    r.close()
    print(sorted(rule.rule for rule in app.url_map.iter_rules()))
